// The list of agents; choosing one opens its chat.
window.VelmirosApp.register((function () {
  var $ = window.VelmirosApp.$;
  function render(agents, store) {
    var list = $('agents-list');
    list.textContent = '';
    $('agents-empty').hidden = agents.length > 0;
    agents.forEach(function (agent) {
      var item = document.createElement('li');
      var button = document.createElement('button');
      button.type = 'button';
      button.textContent = agent.name + ' ';
      var id = document.createElement('span');
      id.className = 'muted';
      id.textContent = agent.id.slice(0, 8);
      button.appendChild(id);
      if (store.selectedAgent && store.selectedAgent.id === agent.id) button.classList.add('selected');
      button.addEventListener('click', function () {
        store.selectedAgent = agent;
        render(agents, store);
        window.VelmirosChat.open(agent);
      });
      item.appendChild(button);
      list.appendChild(item);
    });
  }
  function refresh(store) {
    window.VelmirosApi.get('/api/agents').then(function (reply) {
      render(Array.isArray(reply.data) ? reply.data : [], store);
    }).catch(function () { $('agents-empty').textContent = 'The agent list is unavailable.'; });
  }
  return { start: function (store) { refresh(store); setInterval(function () { refresh(store); }, 10000); } };
})());
